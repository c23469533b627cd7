package dalvik.system;

import java.util.ArrayList;
import java.util.List;

/**
 * Stand-in of the application's class loader. Like the platform's, its findClass accepts the
 * slash-separated names that native code uses as well as binary names. It records every name its
 * findClass was asked for.
 */
public class PathClassLoader extends ClassLoader {
  private final List<String> requests = new ArrayList<>();

  public PathClassLoader(String dexPath, ClassLoader parent) {
    super(parent);
  }

  @Override
  protected Class<?> findClass(String name) throws ClassNotFoundException {
    synchronized (requests) {
      requests.add(name);
    }
    return Class.forName(name.replace('/', '.'), false, getParent());
  }

  /** The names findClass was asked for, oldest first. */
  public String[] requests() {
    synchronized (requests) {
      return requests.toArray(new String[0]);
    }
  }
}
